// Moved to common/, where the device-host service reads it too.
#pragma once

#include "common/version.h"
