#include "json/writer.h"

#include <gtest/gtest.h>
