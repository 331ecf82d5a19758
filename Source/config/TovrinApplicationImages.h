#pragma once
// The application's resources as the source of named images (foundation/TovrinImage.h): a name is
// looked up among the resource files as "<name>.png", then ".jpg", ".jpeg" and ".gif".
// TovrinApplication.cpp installs it when the program starts.

#include "foundation/TovrinImage.h"

TovrinImageResources& applicationImageResources();
