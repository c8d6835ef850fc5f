// QuillSpringKeeper.exe: the device-host service, its installer and its command-line tool.
#include <string>
#include <vector>

#include "service/keeper_parts_win.h"
#include "service/service_main_win.h"

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const quillspring::keeper::KeeperProgram program = quillspring::keeper::MakeKeeperProgram();
    return quillspring::keeper::KeeperMain(args, program);
}
