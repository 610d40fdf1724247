#include "util/result.hpp"
