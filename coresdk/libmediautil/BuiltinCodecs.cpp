#include "coresdk/libmediautil/CodecRegistry.h"

// The module's own codec plug-ins, registered in this order by DOMU_Init; a
// later registration of the same id and kind replaces an earlier one.
void RegisterBuiltinCodecs() {}
