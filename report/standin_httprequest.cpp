// Temporary stand-in until the HTTP request lands: sends nothing.
#include "report/httprequest.h"
#include "platform/results.h"
int httpRequest(const char*, const char*, const context&, bool) { return HTTP_NO_CONNECT; }
