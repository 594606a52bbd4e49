#pragma once
// A response whose header has arrived and whose body is read on demand, from the
// network or from a local file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

class HttpResponse {
public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  // "404 Not Found"
  virtual std::string statusText() const = 0;
  // Declared Content-Length, or -1 when none was sent.
  virtual int64_t contentLength() const = 0;
  // Reads up to `n` body bytes; 0 means end of body.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};
