"""vorn_kt: explains what a trained image classifier has learned.

Entry points: `vorn_kt.vision.engine.generate` and `display_df`, and the model
loader `vorn_kt.vision.models.get_model`.
"""

__version__ = "0.1.0"
