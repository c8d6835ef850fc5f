// Winsock for the Windows tests that use raw sockets: the product's main starts it; a test program
// does it once here. Stream sockets start their own.
#pragma once

namespace quillspring::stream_testing {

void StartWinsockForTests();

} // namespace quillspring::stream_testing
