/* Another tablet vendor's wintab32.dll, for tests: Wintab exports and a version resource. */
__declspec(dllexport) unsigned WTInfoA(unsigned category, unsigned index, void* output);

unsigned WTInfoA(unsigned category, unsigned index, void* output) {
    (void)category;
    (void)index;
    (void)output;
    return 0;
}
