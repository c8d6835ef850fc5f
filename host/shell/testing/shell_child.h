// What the process runner's tests and their child program (qs_shell_child) agree on.
#pragma once

namespace quillspring::testing {

// The first bytes of the test's file mapping, which the child reads through an inherited handle.
inline constexpr char kShellChildMagic[] = "QuillSpring shell child mapping";

inline constexpr int kShellChildClean = 0;
inline constexpr int kShellChildInherited = 3;
inline constexpr int kShellChildNeverSignalled = 4;

} // namespace quillspring::testing
