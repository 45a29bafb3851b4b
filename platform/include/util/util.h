// The platform's utility library in one include: byte strings, owned strings and date-times.
#pragma once

#include "util/blob.h"
#include "util/datetime.h"
#include "util/strings.h"
