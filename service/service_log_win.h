// The product's ProgramData folder, for the log and for --install's repair of its access list.
#pragma once

#include <string>

namespace quillspring::keeper {

// "%ProgramData%\QuillSpring", or empty when the shell cannot say.
std::wstring ProductDataFolder();
// Creates the folder with SYSTEM and administrators full, users read; true when it exists as a
// plain folder afterwards.
bool CreateProtectedFolder(const std::wstring& folder);
// Gives an existing folder that owner and access list again (someone may have made it first).
bool ResetFolderAccess(const std::wstring& folder);

} // namespace quillspring::keeper
