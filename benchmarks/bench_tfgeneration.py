"""Cost of a TensorFlow prototype run per step, against a bare loop.

For a small CNN (64x64 images) and a ResNet-18 with random weights
(224x224), both Keras models, on the CPU: one prototype run of
`vorn_kt.vision.tfgeneration.generator` at verbose 0 (the real run logger,
no log steps, the final report only), and a bare loop that does the same
per-image work: a forward pass on a tape, the same objective, the gradient
and one Adam step per image per step. Prints the time per step of both and
their ratio.

    PYTHONPATH=src python benchmarks/bench_tfgeneration.py [--steps 10] [--only resnet18]
"""

import argparse
import os
import tempfile
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

from vorn_kt import tfobjectives  # noqa: E402
from vorn_kt.utils.config import Config  # noqa: E402
from vorn_kt.vision.tfgeneration import generator  # noqa: E402

CLASSES = 10


def small_cnn():
    layers = tf.keras.layers
    return tf.keras.Sequential([
        tf.keras.Input((64, 64, 3)),
        layers.Conv2D(16, 3, padding="same", activation="relu"),
        layers.MaxPooling2D(),
        layers.Conv2D(32, 3, padding="same", activation="relu"),
        layers.MaxPooling2D(),
        layers.Conv2D(64, 3, padding="same", activation="relu"),
        layers.GlobalAveragePooling2D(),
        layers.Dense(CLASSES),
    ])


def resnet18():
    """ResNet-18 (basic blocks 2-2-2-2) with random weights, 1000 classes."""
    layers = tf.keras.layers

    def block(x, filters, stride):
        shortcut = x
        y = layers.Conv2D(filters, 3, stride, padding="same", use_bias=False)(x)
        y = layers.BatchNormalization()(y)
        y = layers.ReLU()(y)
        y = layers.Conv2D(filters, 3, padding="same", use_bias=False)(y)
        y = layers.BatchNormalization()(y)
        if stride != 1 or shortcut.shape[-1] != filters:
            shortcut = layers.Conv2D(filters, 1, stride, use_bias=False)(shortcut)
            shortcut = layers.BatchNormalization()(shortcut)
        return layers.ReLU()(layers.Add()([y, shortcut]))

    inputs = tf.keras.Input((224, 224, 3))
    x = layers.Conv2D(64, 7, 2, padding="same", use_bias=False)(inputs)
    x = layers.ReLU()(layers.BatchNormalization()(x))
    x = layers.MaxPooling2D(3, 2, padding="same")(x)
    for filters, stride in ((64, 1), (128, 2), (256, 2), (512, 2)):
        x = block(x, filters, stride)
        x = block(x, filters, 1)
    x = layers.GlobalAveragePooling2D()(x)
    return tf.keras.Model(inputs, layers.Dense(1000)(x))


def config(steps, mask):
    return Config(config={
        "vorn_api_key": "benchmark", "mode": "tf", "device": "/CPU:0", "verbose": 0,
        "max_steps": steps, "log_freq": steps + 1, "lr": 0.05, "find_lr_steps": 0,
        "class_list": [f"class {i}" for i in range(mask.shape[1])],
        "target_classes": [int(row.argmax()) for row in mask],
    })


def generator_run(model, x, mask, steps):
    start = time.perf_counter()
    generator(config=config(steps, mask), model=model, target_mask=mask, input=x)
    return time.perf_counter() - start


def bare_run(model, x, mask, steps):
    """The same per-image forward, backward and Adam step, nothing else."""
    start = time.perf_counter()
    objective = tfobjectives.combined_logit_objective
    model.trainable = False
    variables = [tf.Variable(x[k:k + 1]) for k in range(len(x))]
    masks = [tf.constant(mask[k:k + 1], tf.float32) for k in range(len(x))]
    optimisers = [tf.optimizers.Adam(learning_rate=0.05) for _ in variables]
    for _ in range(steps):
        for variable, m, optimiser in zip(variables, masks, optimisers):
            with tf.GradientTape() as tape:
                loss = tf.reduce_mean(objective(logits=model(variable), target_mask=m))
            optimiser.apply_gradients([(tape.gradient(loss, variable), variable)])
    return time.perf_counter() - start


def measure(name, model, shape, steps, images, repeats):
    rng = np.random.default_rng(0)
    x = rng.random((images,) + shape).astype(np.float32)
    mask = np.eye(model.output_shape[-1])[:images]
    generator_run(model, x, mask, 2)  # warm-up of both paths
    bare_run(model, x, mask, 2)
    gen = min(generator_run(model, x, mask, steps) for _ in range(repeats))
    bare = min(bare_run(model, x, mask, steps) for _ in range(repeats))
    print(f"{name}: {images} image(s), {steps} steps: generator {gen / steps * 1e3:.1f} ms/step, "
          f"bare loop {bare / steps * 1e3:.1f} ms/step, ratio {gen / bare:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=10)
    parser.add_argument("--images", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", choices=["small", "resnet18"])
    args = parser.parse_args()
    os.chdir(tempfile.mkdtemp(prefix="vorn-bench-"))  # the run logger writes vorn_files/
    if args.only in (None, "small"):
        measure("small CNN 64x64", small_cnn(), (64, 64, 3), args.steps * 5, args.images,
                args.repeats)
    if args.only in (None, "resnet18"):
        measure("ResNet-18 224x224", resnet18(), (224, 224, 3), args.steps, args.images,
                args.repeats)


if __name__ == "__main__":
    main()
