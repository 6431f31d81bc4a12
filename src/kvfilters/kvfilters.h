// Umbrella header: every public header of the library.
#pragma once

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/core/transform_stack.h"
