// Moved to common/, where the device-host service compiles it in too.
#pragma once

#include "common/ui_strings.h"
