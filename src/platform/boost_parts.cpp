// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast: the whole build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so that these are
// compiled once, here, instead of in every file that uses a socket or a websocket.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
