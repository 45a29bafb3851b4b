// Included by every header under src/validation: the chain validation engine's interfaces,
// evidence and CAdES reference classes. The engine itself, the CAdES and XAdES functions and
// white-box tests, which define TRV_VALIDATION_PRIVATE, may see them; everyone else uses
// include/trovane_validation.h. The headers stand in three rooms, engine/ below evidence/ below
// checks/, and include only their own room's and those below (scripts/include_floors.py checks).
#pragma once

#ifndef TRV_VALIDATION_PRIVATE
#error "validation-private header: include the exported header trovane_validation.h instead"
#endif
