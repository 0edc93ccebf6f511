"""Image-side modules of vorn_kt.

The entry point `engine` (`generate`, `display_df`), the optimisation runs
(`generation`, `tfgeneration`), saliency (`saliency`, `tfsaliency`), transforms
(`transforms`, `tftransforms`), the model loader `models` (`get_model`) and the
class names `class_lists`.
"""
