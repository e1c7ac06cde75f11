// A full copy of a request that can be changed: URL, cache policy, time-out, every header
// field, the body and the method.
#pragma once

#include "platform/net/url_request.h"

plat::URLRequest mutableCopyWorkaround(const plat::URLRequest& request);
