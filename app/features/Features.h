// Plugs the native features that are built into the main view controller's feature table.
#pragma once

class MainViewController;

void installFeatures(MainViewController& vc);
