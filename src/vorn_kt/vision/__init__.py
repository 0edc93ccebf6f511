"""Image-side modules of vorn_kt: the entry point, generators, saliency,
transforms and the model loader."""
