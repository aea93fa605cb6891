// Boost.JSON's compiled part, for the header-only Windows build.
#include <boost/json/src.hpp>
