#include "devices/disc.h"
