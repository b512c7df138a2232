#pragma once
#include "vireton/app/entry.h"
