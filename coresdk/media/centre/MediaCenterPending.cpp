// Entries of the media centre whose work is not built yet: each returns at
// once with nothing done. An entry leaves this file when its concern's own
// file defines it.
#include "coresdk/media/centre/MediaCenter.h"
