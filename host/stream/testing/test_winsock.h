// Winsock for tests that dial or listen: the product's main starts it; a test program does it
// once here. Nothing to do in the native build.
#pragma once

namespace quillspring::stream_testing {

void StartWinsockForTests();

} // namespace quillspring::stream_testing
