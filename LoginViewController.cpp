#include "LoginViewController.h"
