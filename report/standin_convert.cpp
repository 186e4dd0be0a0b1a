// Temporary stand-in until the number format lands.
#include "report/convert.h"
