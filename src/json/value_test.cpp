#include "json/value.h"

#include <gtest/gtest.h>
