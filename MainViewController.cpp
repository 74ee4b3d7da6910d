#include "MainViewController.h"
