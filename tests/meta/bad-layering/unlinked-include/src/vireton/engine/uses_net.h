#pragma once
// engine does not link net, so it may not include it.
#include "vireton/net/http.h"
