// The objects library's process-wide object, in its place of the global order.
#include "coresdk/core/objects/ObjectManager.h"
#include "coresdk/core/runtime/GlobalOrder.h"

CObjectManager g_ObjectManager KUVO_GLOBAL_ORDER(kGlobalOrderObjectManager);
