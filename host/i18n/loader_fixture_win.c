/* The fixture module holds only resources; this gives the linker something to build around. */
int qs_i18n_fixture_marker(void);
int qs_i18n_fixture_marker(void) { return 0; }
