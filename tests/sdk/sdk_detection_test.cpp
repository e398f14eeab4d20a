// SDK face detection on the real photos (the compiled-in network).
#include <gtest/gtest.h>
