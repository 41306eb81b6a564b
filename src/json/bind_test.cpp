#include "json/bind.h"

#include <gtest/gtest.h>
