/*
 * Turns a request's method and path into a resource and HTTP status by exact, case-sensitive
 * comparison, and gives each resource its Content-Type. The method is judged before the path, so a
 * POST to an unknown path gets 405, not 404.
 */
#include "status/status_route.h"

#include <cstring>

namespace {

struct Path {
    const char* path;
    int resource;
};

const Path PATHS[] = {
    {"/", STATUS_ROUTE_PAGE},
    {"/metrics", STATUS_ROUTE_METRICS},
    {"/api/state.json", STATUS_ROUTE_JSON},
};

bool readOnly(const char* method)
{
    return strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
}

}  // namespace

StatusRoute status_route(const char* method, const char* path)
{
    if (!method || !readOnly(method))
        return {STATUS_ROUTE_BAD_METHOD, 405};
    // A null path matches no entry and ends as 404.
    for (const Path& p : PATHS)
        if (path && strcmp(path, p.path) == 0)
            return {p.resource, 200};
    return {STATUS_ROUTE_NOT_FOUND, 404};
}

const char* status_route_type(int resource)
{
    switch (resource) {
    case STATUS_ROUTE_PAGE: return "text/html; charset=utf-8";
    case STATUS_ROUTE_METRICS: return "text/plain; version=0.0.4; charset=utf-8";
    case STATUS_ROUTE_JSON: return "application/json";
    default: return "text/plain; charset=utf-8";
    }
}
