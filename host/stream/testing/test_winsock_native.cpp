/*
 * Starts nothing; tests call StartWinsockForTests the same way in either variant.
 */
#include "host/stream/testing/test_winsock.h"

namespace quillspring::stream_testing {

void StartWinsockForTests() {}

} // namespace quillspring::stream_testing
