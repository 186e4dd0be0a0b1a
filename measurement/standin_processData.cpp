// Temporary stand-in until the record decoder lands: decodes nothing.
#include "measurement/processData.h"
int processData(unsigned char*) { return 0; }
void processData_set_reporter(ReportFn) {}
