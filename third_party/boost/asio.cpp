// The one translation unit that compiles Asio (BOOST_ASIO_SEPARATE_COMPILATION) and its TLS part.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
