#include "service/keeper_parts_win.h"

namespace quillspring::keeper {

KeeperProgram MakeKeeperProgram() {
    KeeperProgram program;
    return program;
}

}  // namespace quillspring::keeper
