/* Stands in for the product's Wintab library in tests and on this machine's demonstrations: the
   keeper recognises its build by this one export. */
__declspec(dllexport) int QuillSpringWintabMarker(void);
__declspec(dllexport) unsigned WTInfoW(unsigned category, unsigned index, void* output);

int QuillSpringWintabMarker(void) { return 1; }
unsigned WTInfoW(unsigned category, unsigned index, void* output) {
    (void)category;
    (void)index;
    (void)output;
    return 0;
}
