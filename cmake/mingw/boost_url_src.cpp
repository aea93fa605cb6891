// Boost.URL's compiled part, for the header-only Windows build.
#include <boost/url/src.hpp>
