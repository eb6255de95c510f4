#pragma once

// A stand-in for the check of what the windows include.
