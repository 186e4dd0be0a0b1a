#pragma once
// The built-in device catalogue, one line of XML.
extern const char strDefaultConverters[];
