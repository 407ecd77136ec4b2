// How the server reports failures inside itself. A refusal that ends a request is an HttpError
// carrying its answer (net/http.h); the two conditions below are not bugs but have answers of their
// own, given where every request ends (App::handle); anything else is a std::exception whose
// text goes to the log behind a 500.
#pragma once

#include <stdexcept>

namespace quillory::server {

// A write for an account that was deleted while the request ran; nothing was stored.
struct AccountGone : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The data folder's file system is full (or keeps less free than configured); nothing was
// stored.
struct DiskFull : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

} // namespace quillory::server
