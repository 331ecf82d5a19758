// Boost.Asio is compiled once, here (BOOST_ASIO_SEPARATE_COMPILATION is set for the whole library
// and everything that links it), instead of in every file that uses a socket or a timer.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
