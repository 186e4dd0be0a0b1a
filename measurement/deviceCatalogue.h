#pragma once
#include <cstdio>

// Loads the device catalogue from `path` ("" means the built-in one) into
// deviceMeasurementConvertors. 1 when it holds at least one rule afterwards.
// The status lines go to standard output, the diagnosis of the file (why
// it is not used, what in it is not read as written) to standard error.
int LoadConvertInfoXML(const char* path);

// The same with the two streams given. Keeps nothing between calls but the
// catalogue, so loading the same file again gives the same lines.
int loadCatalogue(const char* path, FILE* out, FILE* diag);
