#pragma once
// The formats' own checkers run on a text: promtool for the Prometheus
// exposition, Python's json module for JSON, HTML Tidy for the page.
// Each returns true when the checker accepts the text; `report` gets what
// it said.
#include <string>

bool promtool_accepts(const std::string& text, std::string& report);
bool json_accepts(const std::string& text, std::string& report);
// HTML Tidy with warnings as failures too, except the ones about what it
// does not know of HTML5 (none is expected here).
bool tidy_accepts(const std::string& text, std::string& report);
