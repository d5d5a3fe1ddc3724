"""Where Zarr stores live besides a local folder: ``vesk.stores.s3.S3Store``, a store
on S3-compatible object storage (it needs boto3)."""
