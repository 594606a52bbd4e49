#pragma once
// file:// URLs answered from the local file system, so that a mirror or an
// offline install can name a local archive where a download URL is expected.
#include <memory>
#include <string>

#include "common/http_response.h"
#include "common/result.h"

// "file:///abs/path" or "file://localhost/abs/path", percent-escapes decoded and
// any query or fragment ignored. A missing file is a 404 response, an existing
// one a 200 with its size as the content length; other failures are errors.
Result<std::unique_ptr<HttpResponse>> openFileUrl(const std::string& url);
