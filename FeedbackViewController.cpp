#include "FeedbackViewController.h"
