// Static files below a route prefix, served from a folder.
#pragma once

#include <string>

#include "api/context.hpp"

namespace paysvc::api {

// The handler of GET and HEAD "<prefix>/*filepath": the file of that relative
// name under `root`, resolved against the working directory at request time.
// Anything that is not a regular file inside the folder after symbolic links
// are resolved ("..", encoded slashes or backslashes, NUL, links that lead out,
// folders) is answered 404: there are no listings. A folder below the root
// asked for with a trailing '/' is its index.html, when that is a regular file.
// Every answer carries a Content-Security-Policy (scripts, styles and requests
// of this origin only, no framing) and X-Frame-Options DENY.
HandlerFunc StaticFileHandler(std::string root);

}  // namespace paysvc::api
