#pragma once
// Which answer a request to the status server gets, from its method and
// its path as they came (not percent-decoded, so "/%00" or "/..%2f" is
// simply a path that names nothing).
enum : int {
    STATUS_ROUTE_PAGE = 0,     // "/": the HTML page
    STATUS_ROUTE_METRICS = 1,  // "/metrics": Prometheus
    STATUS_ROUTE_JSON = 2,     // "/api/state.json"
    STATUS_ROUTE_NOT_FOUND = 3,
    STATUS_ROUTE_BAD_METHOD = 4,  // 405 with "Allow: GET, HEAD"
    STATUS_ROUTE_MISDIRECTED = 5,  // 421: a Host header naming another server
};

struct StatusRoute {
    int resource;     // STATUS_ROUTE_*
    int httpStatus;   // 200, 404, 405 (421 is the server's, from the Host header)
};

StatusRoute status_route(const char* method, const char* path);

// The Content-Type of each resource's answer.
const char* status_route_type(int resource);
