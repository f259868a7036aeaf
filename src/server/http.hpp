#pragma once
// The HTTP transport of the local web server, in one include: a listening
// socket, requests whose bodies stream in, response writers that stream out
// (fixed length when the whole answer fits the buffer, chunked otherwise), and
// a server that runs one thread per connection with synchronous I/O and a
// time limit for every phase. The pieces live in server/http/.
#include "server/http/http_server.hpp"
#include "server/http/listener.hpp"
#include "server/http/request.hpp"
#include "server/http/response_writer.hpp"
