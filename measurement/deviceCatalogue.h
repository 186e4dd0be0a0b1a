#pragma once
// Loads the device catalogue from `path` ("" means the built-in one) into
// deviceMeasurementConvertors. 1 when it holds at least one rule afterwards.
int LoadConvertInfoXML(const char* path);
