// Boost.Beast's compiled part, once for the program (see beast.hpp).
#include "serve/beast.hpp"

#include <boost/beast/src.hpp>
