#include "json/utf8.h"

#include <gtest/gtest.h>
